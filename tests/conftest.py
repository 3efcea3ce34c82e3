import asyncio
import os
import sys

import pytest

# The staged package: build/python, unless PYTHONPATH already names a build to test.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
if not os.environ.get("PYTHONPATH"):
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "build", "python"))

# The real services the tests start (each module owns its fixtures).
from services.mariadb import *  # noqa: E402,F401,F403
from services.smtp import *  # noqa: E402,F401,F403
from services.zmq_pub import *  # noqa: E402,F401,F403


@pytest.fixture
def loop():
    """A new event loop, current for the test (autobahn's protocol makes futures when it is
    constructed), closed afterwards."""
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    yield loop
    asyncio.set_event_loop(None)
    loop.close()
