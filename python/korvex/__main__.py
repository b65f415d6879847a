import sys

from korvex.cli.main import main

if __name__ == "__main__":
    sys.exit(main())
