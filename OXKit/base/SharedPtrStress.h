#pragma once
// Developer stress routines for a shared value that writer threads replace
// while reader threads copy and verify it: a map of texts (sharedptrtest)
// and a text (sharedptr_strtest2). Each runs three phases (one value read by
// many; records published with atomic shared-pointer operations; the same
// under one recursive mutex), prints only to standard output and, after a
// phase, prompts and waits for a key on standard input, so they belong in a
// console program. Nothing in the kit calls them. A thread that cannot be
// started ends a routine with std::system_error("thread constructor failed");
// a test map that is too small ends it with std::runtime_error.

void sharedptrtest();
void sharedptr_strtest2();
