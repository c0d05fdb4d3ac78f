import pytest

from orvane_update_server import UpdateServer


@pytest.fixture
def update_server_factory(tmp_path_factory):
    """Make fresh update servers (e.g. with an upload code); all are stopped
    at the end of the test."""
    started = []

    def make(code="", root=None):
        root = root or tmp_path_factory.mktemp("update-root")
        server = UpdateServer(root, host="127.0.0.1", port=0, code=code).start()
        started.append(server)
        return server

    yield make
    for server in started:
        server.stop()


@pytest.fixture
def update_server(update_server_factory):
    return update_server_factory()
