"""Actions of the bottom-up parser.

The tables store each action as its text form, ``format(member, "")``, and the parse driver
compares table entries with the members, so every member equals its own text. ``StrEnum``
pins ``__str__`` and ``__format__`` to the value, which keeps 3.11 and 3.12 alike.
"""
from enum import StrEnum


class BottomUpParserAction(StrEnum):
    SHIFT = "SHIFT"
    REDUCE = "REDUCE"
    ACCEPT = "ACCEPT"
