/*
 * Compares the two ids first, so different accounts usually part before any buffer is read.
 */
#include "VRLSdwan/Utils/VRLAccount.h"

bool VRLAccount::operator==(const VRLAccount& o) const {
    return uid == o.uid && rid == o.rid && ikey == o.ikey && atoken == o.atoken && countryCode == o.countryCode &&
           extraFlag == o.extraFlag && activated == o.activated && specialAccountId == o.specialAccountId;
}
