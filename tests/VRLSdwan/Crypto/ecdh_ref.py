#!/usr/bin/python3
"""Outside reference for the relay key agreement: reads lines
"<private hex> <peer public hex>" from the file named on the command line and
prints, per line, the lower-case hex of the raw ECDH x-coordinate on
secp256k1 as computed by python3-cryptography."""
import sys

from cryptography.hazmat.primitives.asymmetric import ec


def main():
    for line in open(sys.argv[1]):
        pri_hex, pub_hex = line.split()
        pri = ec.derive_private_key(int(pri_hex, 16), ec.SECP256K1())
        pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256K1(), bytes.fromhex(pub_hex))
        print(pri.exchange(ec.ECDH(), pub).hex())


main()
