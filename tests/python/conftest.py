import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from support.child import run_python  # noqa: E402


@pytest.fixture
def fresh_python():
    return run_python


from support.fixtures import key_file, recipient_key, vault_root, vault_uri  # noqa: E402,F401
