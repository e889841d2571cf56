"""Boots one image under QEMU and prints its console. usage: demo.py IMAGE LOAD_OPTIONS"""
import os
import sys
import tempfile

import qemu
import scenarios


def main():
    image, options = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as log_dir:
        result = qemu.boot(qemu.Scenario("demo", image, append=options, done_when=scenarios.IMAGE_RETURNED,
                                         timeout=60), log_dir)
    print("\n".join(result.lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
