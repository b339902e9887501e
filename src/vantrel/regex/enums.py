"""Token kinds of the regex lexer."""
from vantrel.common.enums import TokenType

__all__ = ["ReTokenType"]


class ReTokenType(TokenType):
    # Distinct values: equal values would make aliases, and aliases compare equal.
    CHAR = "CHAR"
    SYMBOL = "SYMBOL"
    CONSTANT_RE = "CONSTANT_RE"
    OPERATOR = "OPERATOR"
    ESCAPE_CHAR = "ESCAPE_CHAR"
    INVALID_TOKEN = "INVALID_TOKEN"
