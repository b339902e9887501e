"""Token kinds and error kinds shared by the lexers, parsers and error records."""
import enum

__all__ = ["TokenType", "ErrorType"]


class TokenType(enum.Enum):
    """Base of every token-kind enumeration.

    Subclasses list their kinds, one of which must be ``INVALID_TOKEN``. A member equals
    the text of its own name, so lexers can test ``kind == "INVALID_TOKEN"``; members of
    one another stay unequal, and hashing by name keeps them usable as dict keys.
    """

    # Both run for every comparison and hash of a kind (dict and set keys, the lexers' tests),
    # so the common cases come first: the same member, then a plain text.
    def __eq__(self, other):
        if self is other:
            return True
        cls = type(other)
        if cls is str:
            return self._name_ == other
        if cls is type(self):
            return False  # what the fallback to identity would answer, without the detour
        # A text is compared with the name; members of other enumerations never match
        # (a str-based member is still a member, not a text).
        if isinstance(other, str) and not isinstance(other, enum.Enum):
            return self._name_ == other
        return NotImplemented

    def __ne__(self, other):
        if self is other:
            return False
        cls = type(other)
        if cls is str:
            return self._name_ != other
        if cls is type(self):
            return True
        eq = self.__eq__(other)
        return eq if eq is NotImplemented else not eq

    def __hash__(self):
        return hash(self._name_)


class _ErrorTypeMeta(enum.EnumMeta):
    # 3.11 raises TypeError for `"x" in ErrorType`; 3.12 answers. Both answer here:
    # a member, or the name of one.
    def __contains__(cls, value):
        if isinstance(value, cls):
            return True
        if isinstance(value, str):
            return value in cls._member_map_
        return False


class ErrorType(enum.Enum, metaclass=_ErrorTypeMeta):
    """Kind of an error record."""

    LEXICAL = "LEXICAL"
    SYNTAX = "SYNTAX"
    SEMANTIC = "SEMANTIC"
    RUNTIME = "RUNTIME"

    # The text form starts every printed error record ("LEXICAL ERROR at line 3: ...")
    # and feeds its content hash, so it must not differ between interpreter versions.
    def __str__(self):
        return self._name_

    def __format__(self, format_spec):
        return format(self._name_, format_spec)
