"""python -m quillfen: the command line."""

from quillfen.cli import run

if __name__ == "__main__":
    run()
