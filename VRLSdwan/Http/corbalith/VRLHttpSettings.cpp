/*
 * Copies the "http" settings between the settings store and the plain struct, one row at a time in
 * both directions. The two functions mirror each other, so a new field needs a line in each: left
 * out of current() it would show its declared default, left out of set() a caller's value would be
 * lost without notice. To change a few fields, take current(), edit the copy and pass it to set().
 */
#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"

#include "VRLSdwan/Http/corbalith/VRLPublicIpQuery.h"

namespace http = vrl::settings::http;

// The facade copies every field of the "http" section; the list below is
// the section's rows of KitSettingsTable.h, each read and written once.
VRLHttpSettings VRLHttpSettings::current() {
    // Starts from the declared defaults, and each line below overwrites one of them with the
    // stored value. The casts narrow to the struct's own types.
    VRLHttpSettings s;
    s.extraRootCaFile = http::extraRootCaFile.get();
    s.defaultConnectMs = static_cast<int>(http::defaultConnectMs.get());
    s.defaultIoMs = static_cast<int>(http::defaultIoMs.get());
    s.requestDeadlineMs = http::requestDeadlineMs.get();
    s.uploadMinBytesPerSecond = http::uploadMinBytesPerSecond.get();
    s.maxApiReplyBytes = static_cast<size_t>(http::maxApiReplyBytes.get());
    s.maxDnsReplyBytes = static_cast<size_t>(http::maxDnsReplyBytes.get());
    s.devHost = http::devHost.get();
    s.prodHost = http::prodHost.get();
    s.kelvoDevHost = http::kelvoDevHost.get();
    s.kelvoProdHost = http::kelvoProdHost.get();
    s.liveServerPort = static_cast<int>(http::liveServerPort.get());
    s.dohResolverA = http::dohResolverA.get();
    s.dohResolverB = http::dohResolverB.get();
    s.httpDnsHttps = http::httpDnsHttps.get();
    s.httpDnsPlain = http::httpDnsPlain.get();
    s.httpDnsAccount = http::httpDnsAccount.get();
    s.probeSite = http::probeSite.get();
    s.fixedAddresses = http::fixedAddresses.get();
    s.dohConnectMs = static_cast<int>(http::dohConnectMs.get());
    s.dohIoMs = static_cast<int>(http::dohIoMs.get());
    s.httpDnsConnectMs = static_cast<int>(http::httpDnsConnectMs.get());
    s.httpDnsIoMs = static_cast<int>(http::httpDnsIoMs.get());
    s.probeConnectMs = static_cast<int>(http::probeConnectMs.get());
    s.probeIoMs = static_cast<int>(http::probeIoMs.get());
    s.probeIntervalMs = http::probeIntervalMs.get();
    s.publicIpQuery = http::publicIpQuery.get();
    s.publicIpConnectMs = static_cast<int>(http::publicIpConnectMs.get());
    s.publicIpIoMs = static_cast<int>(http::publicIpIoMs.get());
    return s;
}

// Writes every row, including those the caller never touched: passing a freshly made struct puts
// the other settings back to their defaults. Since the store can refuse a number, current()
// afterwards may differ from what was passed.
void VRLHttpSettings::set(const VRLHttpSettings& s) {
    http::extraRootCaFile.set(s.extraRootCaFile);
    http::defaultConnectMs.set(s.defaultConnectMs);
    http::defaultIoMs.set(s.defaultIoMs);
    http::requestDeadlineMs.set(s.requestDeadlineMs);
    http::uploadMinBytesPerSecond.set(s.uploadMinBytesPerSecond);
    // The store takes this size as a signed 64-bit number, hence the cast from size_t here and the
    // opposite one in current().
    http::maxApiReplyBytes.set(static_cast<int64_t>(s.maxApiReplyBytes));
    http::maxDnsReplyBytes.set(static_cast<int64_t>(s.maxDnsReplyBytes));
    http::devHost.set(s.devHost);
    http::prodHost.set(s.prodHost);
    http::kelvoDevHost.set(s.kelvoDevHost);
    http::kelvoProdHost.set(s.kelvoProdHost);
    http::liveServerPort.set(s.liveServerPort);
    http::dohResolverA.set(s.dohResolverA);
    http::dohResolverB.set(s.dohResolverB);
    http::httpDnsHttps.set(s.httpDnsHttps);
    http::httpDnsPlain.set(s.httpDnsPlain);
    http::httpDnsAccount.set(s.httpDnsAccount);
    http::probeSite.set(s.probeSite);
    http::fixedAddresses.set(s.fixedAddresses);
    http::dohConnectMs.set(s.dohConnectMs);
    http::dohIoMs.set(s.dohIoMs);
    http::httpDnsConnectMs.set(s.httpDnsConnectMs);
    http::httpDnsIoMs.set(s.httpDnsIoMs);
    http::probeConnectMs.set(s.probeConnectMs);
    http::probeIoMs.set(s.probeIoMs);
    http::probeIntervalMs.set(s.probeIntervalMs);
    http::publicIpQuery.set(s.publicIpQuery);
    http::publicIpConnectMs.set(s.publicIpConnectMs);
    http::publicIpIoMs.set(s.publicIpIoMs);
    // Comes after the rows above so that the public-address query and its two time-outs are
    // already in the store when the change is applied.
    vrl::applyPublicIpQuerySetting();
}
