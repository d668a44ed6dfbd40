"""Console helpers used by every vantor module.

``warn`` writes a warning line to standard error every time it is called;
``blu``, ``cya`` and ``pur`` write (possibly multi-line) text to standard output
in blue, cyan and purple. Colour is used only on a terminal and never when the
NO_COLOR environment variable is set.
"""

import os
import sys

__all__ = ["warn", "blu", "cya", "pur"]

_RESET = "\033[0m"


def _emit(stream, colour, text):
    text = str(text)
    use_colour = not os.environ.get("NO_COLOR") and getattr(stream, "isatty", lambda: False)()
    line = f"{colour}{text}{_RESET}" if use_colour else text
    stream.write(line + "\n")
    stream.flush()


def warn(message):
    """Write ``message`` to standard error as one warning line (every call shows)."""
    _emit(sys.stderr, "\033[33m", f"[Warning] {message}")


def blu(message):
    """Write ``message`` to standard output in blue."""
    _emit(sys.stdout, "\033[34m", message)


def cya(message):
    """Write ``message`` to standard output in cyan."""
    _emit(sys.stdout, "\033[36m", message)


def pur(message):
    """Write ``message`` to standard output in purple."""
    _emit(sys.stdout, "\033[35m", message)
