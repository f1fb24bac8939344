"""The loopback test service of the kit's tests.

One program plays the service's side of every protocol the kit speaks; each
protocol is a role in its own module (rest_api for the signed HTTPS REST API;
relays, signalling and reports join later). The tests start it through the
C++ fixture in tests/support and script it over its standard input.

It is written from the protocol as the service speaks it, independently of the C++
code, so that the two readings check each other.
"""
