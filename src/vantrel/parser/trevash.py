"""The kinds of LR parser the builder can make."""
from enum import Enum


class ParserType(Enum):
    LALR1 = 1
    SLR = 2
    LR1 = 3
