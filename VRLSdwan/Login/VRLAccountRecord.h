#pragma once
// The account's byte record as stored in the archive file (before
// scrambling), little-endian:
//   uid i64 | rid i64 | K i32 | key[K] | T i32 | token[T] | C i32 | cc[C] |
//   extraFlag u8 | activated i8
// 30 + K + T + C bytes; no magic, version or checksum.

#include <cstddef>
#include <cstdint>
#include <string>

#include "VRLSdwan/Utils/VRLAccount.h"

class VRLAccountRecord {
public:
    enum class Result {
        Ok,
        NoUid,            // shorter than the user id
        Truncated,        // a field runs past the end of the record
        ImpossibleKeyLen, // length not below the file length
        WrongKeyLen,      // negative length
        ImpossibleTokenLen,
        WrongTokenLen,
        ImpossibleCcLen,
        WrongCcLen,
    };

    static constexpr size_t kFixedBytes = 30;

    static std::string encode(const VRLAccount& account);

    // Parses `record` into `out` (specialAccountId untouched). `fileLen` is the
    // length of the file the record came from; lengths not below it are
    // refused as impossible, as are fields that would read past the record's
    // end. `lengthValue` receives the offending length for the log line.
    // On any result but Ok, `out` holds only what was parsed before the
    // fault; callers must treat it as scratch.
    static Result decode(const uint8_t* record, size_t size, int64_t fileLen, VRLAccount& out,
                         int64_t& lengthValue);
};
