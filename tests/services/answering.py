"""After a test that froze the MariaDB server: pondrel keeps a server whose round trip ran out of
time marked as not answering, for every connection of the process, until it is asked again (at
most once per `ping_interval`) and answers. `answering_again` waits (bounded) until pondrel
connects to the test server again, so that the next test starts with an unmarked server."""
import time

import pytest

__all__ = ["answering_again"]


@pytest.fixture
def answering_again(mariadb_server):
    yield
    from pondrel.Connection import Connection, Error

    if not mariadb_server.running():
        return
    mariadb_server.thaw()
    deadline = time.monotonic() + 10
    while True:
        try:
            Connection.create("mysqlconnector", mariadb_server.config()).close()
            return
        except Error:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
