# cmake -DLIST=<file of PEM paths> -DOUT=<cpp> -P VRLCaBundleGen.cmake
# Not file(STRINGS): it drops the non-ASCII bytes some file names hold.
file(READ ${LIST} listing)
string(STRIP "${listing}" listing)
string(REPLACE "\n" ";" files "${listing}")
set(pem "")
set(count 0)
foreach(f IN LISTS files)
  file(READ ${f} text)
  string(STRIP "${text}" text)
  string(APPEND pem "${text}\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE ${OUT}.tmp
"// Generated at build time from ${count} root certificates; do not edit.
#include \"VRLSdwan/Http/corbalith/VRLCaBundle.h\"

const char acca_bundle[] = R\"acca_pem(${pem})acca_pem\";
const int32_t acca_bundle_size = static_cast<int32_t>(sizeof(acca_bundle));
")
file(RENAME ${OUT}.tmp ${OUT})
