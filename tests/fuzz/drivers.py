"""Imports every driver module so that each registers its drivers. A module that needs a
part of the library that is not built yet registers its drivers with `needs` and is
skipped cleanly."""
from tests.fuzz import fuzz_automaton  # noqa: F401
from tests.fuzz import fuzz_hostile  # noqa: F401
from tests.fuzz import fuzz_grammar  # noqa: F401
from tests.fuzz import fuzz_lexer  # noqa: F401
from tests.fuzz import fuzz_regex  # noqa: F401
from tests.fuzz import fuzz_regex_lexer  # noqa: F401
from tests.fuzz import fuzz_threads  # noqa: F401
from tests.fuzz import fuzz_shared  # noqa: F401
