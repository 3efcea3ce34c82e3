"""The broadcast factory in process: a Brenvik built on a test event loop, real ZeroMQ publishers
on 127.0.0.1, and recording client doubles in place of WebSocket connections."""
import asyncio
import errno
import gc
import inspect
import logging
import os
import resource
import threading
import time
import types
import weakref

import pytest
import zmq
from autobahn.exception import Disconnected
from autobahn.websocket.compress import PerMessageDeflateOffer, PerMessageDeflateOfferAccept

import corvane.websocket.Brenvik as brenvik_module
from corvane.websocket.Brenvik import Brenvik, clean_up
from corvane.websocket.rpc import WebSocketRPCServerProtocol

from apps.subscriber_support import APP, flooding

LOGGER = "corvane.websocket.Brenvik"
THREAD = "SubscriptionThread-"


# ------------------------------------------------------------------------------------------------
# helpers
# ------------------------------------------------------------------------------------------------

class Client:
    """Stands in for a connection: a peer text and a recording sendSerializedMessage."""

    serial = 0

    def __init__(self, fail=None):
        Client.serial += 1
        self.peer = "tcp:127.0.0.1:%d" % (30000 + Client.serial)
        self.fail = fail
        self.got = []

    def sendSerializedMessage(self, message, isBinary=True):
        if self.fail is not None:
            raise self.fail
        self.got.append(message)

    def data(self):
        return [m["args"]["data"] for m in self.got]


@pytest.fixture
def endpoint(zmq_publisher):
    """Makes the endpoint of a new publisher (so the factory fixture can end its threads)."""
    return lambda: zmq_publisher().endpoint


def drive(loop, coro, limit=10.0):
    return loop.run_until_complete(asyncio.wait_for(coro, limit))


async def until(predicate, limit=5.0, what="condition"):
    end = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError(what + " not reached within %.1fs" % limit)
        await asyncio.sleep(0.005)


async def warm(pub, topic, *clients):
    """Past ZeroMQ's slow joiner: every client has a connected subscription; their records are
    then emptied (a marker publication orders everything before it)."""
    for c in clients:
        c.got.clear()
    await pub.awarm_up(lambda: all(c.got for c in clients), topic + "#warm")
    mark = topic + "#sync"
    pub.send(mark)
    await until(lambda: all(mark in c.data() for c in clients), what="sync marker")
    for c in clients:
        c.got.clear()


def threads_for(address):
    return [t for t in threading.enumerate() if t.name.startswith(THREAD + address + "-")]


def messages(caplog, name=LOGGER):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == name]


def outside_threads(caplog):
    """The module's records, less those of the subscription threads (which write at their own
    pace: a torn-down key's thread writes its exit lines as the teardown goes on)."""
    return [(r.levelname, r.getMessage()) for r in caplog.records
            if r.name == LOGGER and not r.threadName.startswith(THREAD)]


def forwarders_logged(caplog, address, count):
    """Wait (bounded) until `count` subscription threads of `address` have written their
    start line: they write it at their own pace, and a test that empties the records before
    they did would see it later."""
    line = ("INFO", "process_subscription forwarder: " + address)
    end = time.monotonic() + 5
    while messages(caplog).count(line) < count:
        assert time.monotonic() < end, "subscription threads did not start"
        time.sleep(0.005)


def key_of(address, topic):
    return address + "_" + topic


@pytest.fixture
def factory(loop, zmq_publisher):
    f = Brenvik("ws://127.0.0.1:9000")
    yield f
    # Tear down every live key, so no pair and no context outlives the test, then let the
    # subscription threads of the test's publishers see their next publication and end.
    for client in list(f.subscriptions):
        f.unsubscribe_client(client)
    for key in list(f.subscription_pipes):  # live keys that tests left without clients
        f.service_subscribers[key] = 0
        address, topic = key.rsplit("_", 1)
        f.unsubscribe(address, topic, object())
    for pub in zmq_publisher.made:
        topics = [k[len(pub.endpoint) + 1:] for k in f.clients if k.startswith(pub.endpoint + "_")]
        if pub.running and topics:
            ended(pub.endpoint, lambda: [pub.send(t + "#bye") for t in topics])
    task = f._pipe_loop_task
    if not task.done():  # (a task that ended by an interrupt is never waited for: it would not stop the loop)
        task.cancel()
        try:
            loop.run_until_complete(task)
        except BaseException:
            pass


@pytest.fixture
def debug_logs(caplog):
    caplog.set_level(logging.DEBUG)
    return caplog


def ended(address, publish, limit=5.0):
    """Publish until the subscription threads of `address` have ended (bounded)."""
    end = time.monotonic() + limit
    while threads_for(address):
        if time.monotonic() > end:
            raise AssertionError("subscription thread still running")
        publish()
        time.sleep(0.02)


# ------------------------------------------------------------------------------------------------
# construction, queries, offers, clean_up
# ------------------------------------------------------------------------------------------------

def test_new_factory_state_and_relay_start(loop, debug_logs):
    f = Brenvik("ws://127.0.0.1:9001")
    names = ["protocol", "service_subscribers", "service_subscriber_callbacks", "clients", "subscriptions",
             "tickcount", "ctx", "poller", "subscription_pipes", "subscription_peers", "subscription_context", "lock"]
    order = [n for n in vars(f) if n in names]
    assert order == names
    assert f.protocol is WebSocketRPCServerProtocol
    assert f.url == "ws://127.0.0.1:9001" and f.loop is loop
    for n in names[1:4] + names[8:11]:
        assert getattr(f, n) == {} and type(getattr(f, n)) is dict
    # connections are held weakly: one that has closed and is on no key is released
    assert f.subscriptions == {} and isinstance(f.subscriptions, weakref.WeakKeyDictionary)
    assert isinstance(f.ctx, zmq.Context) and isinstance(f.poller, zmq.Poller)
    assert f.lock.acquire(blocking=False) and not f.lock.acquire(blocking=False)  # not re-entrant
    f.lock.release()
    assert f.subscribed_keys() == []
    with pytest.raises(KeyError):
        f.get_my_service_keys(Client())
    assert messages(debug_logs)[0] == ("INFO", "starting SUBSCRIBER")

    assert f.tickcount == 0  # the relay loop starts when the event loop runs
    drive(loop, asyncio.sleep(0.05))
    assert f.tickcount == 1
    drive(loop, asyncio.sleep(0.05))
    assert f.tickcount == 1
    f._pipe_loop_task.cancel()
    with pytest.raises(asyncio.CancelledError):
        loop.run_until_complete(f._pipe_loop_task)


@pytest.mark.parametrize("name, params, coroutine", [
    ("__init__", ["self", "url"], False),
    ("buildProtocol", ["self", "addr"], False),
    ("subscribed_keys", ["self"], False),
    ("process_subscription", ["self", "pipe", "service_address", "topic", "verbose"], False),
    ("pipe_loop", ["self"], True),
    ("kick_start_new_service_subscription", ["self", "service_address", "topic"], False),
    ("subscribe", ["self", "service_address", "topic", "client", "callback"], False),
    ("unsubscribe", ["self", "service_address", "topic", "client"], False),
    ("unsubscribe_client", ["self", "client"], False),
    ("get_my_service_keys", ["self", "client"], False),
    ("callJSFunction", ["self", "key", "funcName", "args"], True),
    ("get_compression_offers", ["self"], False),
    ("accept_compression_offer", ["self", "offer"], False),
])
def test_class_surface(name, params, coroutine):
    members = [k for k in vars(Brenvik) if k == "__init__" or not k.startswith("_")]
    assert members.index(name) == [
        "__init__", "buildProtocol", "subscribed_keys", "process_subscription", "pipe_loop",
        "kick_start_new_service_subscription", "subscribe", "unsubscribe", "unsubscribe_client",
        "get_my_service_keys", "callJSFunction", "get_compression_offers", "accept_compression_offer"].index(name)
    fn = vars(Brenvik)[name]
    assert list(inspect.signature(fn).parameters) == params
    assert asyncio.iscoroutinefunction(fn) is coroutine
    assert fn.__qualname__ == "Brenvik." + name and fn.__module__ == LOGGER
    assert Brenvik.__bases__ == (brenvik_module.WebSocketServerFactory,)


def test_constructor_without_event_loop_fails():
    failures = []

    def build():
        try:
            Brenvik("ws://127.0.0.1:9002")
        except Exception as e:
            failures.append(e)

    t = threading.Thread(target=build)
    t.start()
    t.join(5)
    assert len(failures) == 1 and isinstance(failures[0], RuntimeError)


def test_build_protocol_makes_a_new_connection_object_per_call(factory):
    one, two = factory.buildProtocol(None), factory.buildProtocol(("127.0.0.1", 1))
    assert type(one) is WebSocketRPCServerProtocol and one is not two
    App = type("App", (WebSocketRPCServerProtocol,), {})
    factory.protocol = App
    assert type(factory.buildProtocol("anything")) is App


def test_compression_offer_operations(factory):
    offers = factory.get_compression_offers()
    assert len(offers) == 1 and type(offers[0]) is PerMessageDeflateOffer
    assert factory.get_compression_offers() is not offers
    Derived = type("Derived", (PerMessageDeflateOffer,), {})
    for offer in (PerMessageDeflateOffer(), Derived()):
        accept = factory.accept_compression_offer(offer)
        assert type(accept) is PerMessageDeflateOfferAccept and accept.offer is offer
    assert factory.accept_compression_offer("deflate") is None


class Closable:
    def __init__(self, error=None):
        self.error, self.closed = error, 0

    def close(self):
        self.closed += 1
        if self.error is not None:
            raise self.error


@pytest.mark.parametrize("quiet", [zmq.ZMQError(zmq.ENOTSOCK), OSError("bad fd"), None])
def test_clean_up_logs_quiet_failures_and_goes_on(debug_logs, quiet):
    ctx = zmq.Context()
    first, last = Closable(), Closable()
    middle = None if quiet is None else Closable(quiet)
    assert clean_up(ctx, [first, middle, last]) is None
    assert first.closed == 1 and last.closed == 1 and not ctx.closed
    kind = "AttributeError: 'NoneType' object has no attribute 'close'" if quiet is None else \
        "%s: %s" % (type(quiet).__name__, quiet)
    assert messages(debug_logs, "root") == [("DEBUG", "Error closing socket during cleanup: " + kind)]
    ctx.term()


def test_clean_up_other_failure_stops_and_context_is_never_touched(debug_logs):
    assert clean_up("not even a context") is None
    assert clean_up(None, []) is None
    first, bad, last = Closable(), Closable(ValueError("boom")), Closable()
    with pytest.raises(ValueError):
        clean_up(None, [first, bad, last])
    assert (first.closed, bad.closed, last.closed) == (1, 1, 0)
    assert messages(debug_logs, "root") == []


# ------------------------------------------------------------------------------------------------
# subscription registry
# ------------------------------------------------------------------------------------------------

def test_subscriptions_of_one_and_two_keys(factory, debug_logs, endpoint):
    a, b = endpoint(), endpoint()
    key = key_of(a, "T")
    c1, c2 = Client(), Client()

    assert factory.subscribe(a, "T", c1, "F") == 1
    assert [t.name for t in threads_for(a)] == [THREAD + a + "-T"]
    assert threads_for(a)[0].daemon
    assert factory.service_subscribers == {key: 1}
    assert factory.service_subscriber_callbacks == {key: "F"}
    assert factory.clients == {key: [c1]}
    assert factory.subscriptions == {c1: [key]}
    assert list(factory.subscription_pipes) == list(factory.subscription_peers) == [key]
    assert [s for s, _ in factory.poller.sockets] == [factory.subscription_pipes[key]]
    forwarder = ("INFO", "process_subscription forwarder: " + a)  # written by the thread, at its own pace
    assert [m for m in messages(debug_logs) if m != forwarder] == [
        ("INFO", "subscribe: " + key),
        ("INFO", "kick_start new service " + a),
        ("DEBUG", "kick_start pipe registered for " + key),
        ("INFO", "subscribing client " + c1.peer),
        ("DEBUG", "subscribe: added client for " + key),
    ]
    forwarders_logged(debug_logs, a, 1)
    assert messages(debug_logs).count(forwarder) == 1

    # a second connection with another callback name: same key, same thread
    assert factory.subscribe(a, "T", c2, "G") == 1
    assert factory.service_subscriber_callbacks[key] == "F"
    assert factory.service_subscribers[key] == 2 and factory.clients[key] == [c1, c2]
    assert len(threads_for(a)) == 1

    # the same connection again: nothing changes, only the first record is written
    debug_logs.clear()
    assert factory.subscribe(a, "T", c1, "H") == 1
    assert messages(debug_logs) == [("INFO", "subscribe: " + key)]
    assert factory.service_subscribers[key] == 2 and factory.clients[key] == [c1, c2]

    # a second pair
    assert factory.subscribe(b, "T", c1, "F") == 2
    assert factory.get_my_service_keys(c1) == [key, key_of(b, "T")]


def test_last_unsubscription_tears_the_key_down(factory, debug_logs, endpoint):
    a = endpoint()
    key = key_of(a, "T")
    c1, c2 = Client(), Client()
    factory.subscribe(a, "T", c1, "F")
    factory.subscribe(a, "T", c2, "F")
    pipe, peer, ctx = (factory.subscription_pipes[key], factory.subscription_peers[key],
                       factory.subscription_context[key])
    forwarders_logged(debug_logs, a, 1)
    mine = factory.get_my_service_keys(c1)

    factory.unsubscribe(a, "T", c1)
    assert factory.service_subscribers == {key: 1} and factory.clients[key] == [c2]
    assert mine == [] and factory.get_my_service_keys(c1) is mine
    assert not pipe.closed

    debug_logs.clear()
    factory.unsubscribe(a, "T", c2)
    assert outside_threads(debug_logs) == [
        ("INFO", "unregistered client " + c2.peer),
        ("INFO", "unregistering from poller service-key:" + key),
    ]
    assert factory.service_subscribers == {} and factory.service_subscriber_callbacks == {}
    assert factory.subscription_pipes == {} and factory.subscription_peers == {}
    assert factory.subscription_context == {key: ctx} and ctx.closed
    assert pipe.closed and peer.closed and factory.poller.sockets == []
    assert factory.clients == {key: []} and factory.subscribed_keys() == [key]
    assert factory.subscribe(endpoint(), "T", c1, "F") == 2


def test_unsubscribe_of_unknown_pair_or_client_changes_nothing(factory, debug_logs, endpoint):
    a = endpoint()
    c1, stranger = Client(), Client()
    factory.subscribe(a, "T", c1, "F")
    factory.subscribe(a, "U", c1, "F")
    factory.subscribe(a, "V", c1, "F")
    before = {k: list(v) for k, v in factory.clients.items()}, dict(factory.service_subscribers)
    forwarders_logged(debug_logs, a, 3)

    # a pair never subscribed: one debug record, and `lock` is not taken
    debug_logs.clear()
    factory.lock.acquire()
    try:
        t = threading.Thread(target=factory.unsubscribe, args=(a, "never", c1))
        t.start()
        t.join(5)
        assert not t.is_alive(), "unsubscribe waited for the lock"
    finally:
        factory.lock.release()
    assert messages(debug_logs) == [("DEBUG", "client not registered for '%s'" % key_of(a, "never"))]

    # a connection that is on no key
    debug_logs.clear()
    factory.unsubscribe(a, "T", stranger)
    factory.unsubscribe_client(stranger)
    assert messages(debug_logs) == [("DEBUG", "unsubscribe requested client " + stranger.peer)] * 3
    assert ({k: list(v) for k, v in factory.clients.items()}, dict(factory.service_subscribers)) == before
    assert stranger not in factory.subscriptions


def test_resubscription_after_teardown_gets_a_new_pair_thread_and_callback(factory, endpoint):
    a = endpoint()
    key = key_of(a, "T")
    c1 = Client()
    factory.subscribe(a, "T", c1, "F")
    old_ctx, old_pipe = factory.subscription_context[key], factory.subscription_pipes[key]
    factory.unsubscribe(a, "T", c1)
    assert factory.subscribe(a, "T", c1, "G") == 1
    assert factory.subscription_context[key] is not old_ctx and not factory.subscription_context[key].closed
    assert factory.subscription_pipes[key] is not old_pipe
    assert factory.service_subscriber_callbacks[key] == "G"
    assert factory.service_subscribers[key] == 1
    assert [t.name for t in threads_for(a)][-1] == THREAD + a + "-T"


def test_underscores_in_address_and_topic(factory, endpoint, tmp_path, loop):
    # two pairs that join to the same text share one key and its thread (an ipc endpoint may
    # end in an underscore)
    a = "ipc://%s/pub" % tmp_path
    c1, c2 = Client(), Client()
    assert factory.subscribe(a + "_", "x", c1, "F") == 1
    assert factory.subscribe(a, "_x", c2, "G") == 1
    assert factory.clients == {a + "__x": [c1, c2]}
    assert [t.name for t in threads_for(a + "_")] == [THREAD + a + "_-x"] and threads_for(a) == []
    factory.unsubscribe_client(c1)
    factory.unsubscribe_client(c2)
    assert factory.subscription_pipes == {}

    # unsubscribe_client splits at the last underscore and still finds the key
    b = endpoint()
    c3 = Client()
    factory.subscribe(b, "two_words", c3, "F")
    factory.unsubscribe_client(c3)
    assert factory.clients[key_of(b, "two_words")] == [] and factory.get_my_service_keys(c3) == []
    assert factory.subscription_pipes == {}

    # the ipc thread waits for a publication that never comes: a publisher there ends it
    ctx = zmq.Context()
    pub = ctx.socket(zmq.PUB)
    pub.setsockopt(zmq.LINGER, 0)
    pub.bind(a + "_")
    try:
        ended(a + "_", lambda: pub.send(b"x"))
    finally:
        pub.close()
        ctx.term()


@pytest.mark.parametrize("address, topic", [(None, "t"), ("tcp://127.0.0.1:1", 7), (b"tcp://x", "t")])
def test_subscribe_refuses_non_text_pair_before_any_change(factory, address, topic):
    with pytest.raises(TypeError):
        factory.subscribe(address, topic, Client(), "F")
    assert factory.service_subscribers == {} and factory.clients == {} and factory.subscription_pipes == {}


def test_closed_connection_stays_subscribed_until_unsubscribed(factory, endpoint):
    a = endpoint()
    gone = Client(fail=Disconnected("Attempt to send on a closed protocol"))
    factory.subscribe(a, "T", gone, "F")
    assert factory.clients[key_of(a, "T")] == [gone] and gone in factory.subscriptions
    factory.unsubscribe_client(gone)
    assert factory.clients[key_of(a, "T")] == [] and factory.subscriptions == {gone: []}


# ------------------------------------------------------------------------------------------------
# closed connections are not subscribed; connections are held weakly
# ------------------------------------------------------------------------------------------------

def connection(state=None):
    """A real connection object, not connected (autobahn gives it a `state` once it is)."""
    proto = WebSocketRPCServerProtocol()
    Client.serial += 1
    proto.peer = "tcp4:127.0.0.1:%d" % (30000 + Client.serial)
    if state is not None:
        proto.state = getattr(proto, state)
    return proto


class Stateful(Client):
    """A stand-in with a `state` of its own meaning: it does not tell whether it has closed."""
    state = 0


@pytest.mark.parametrize("make", [
    Client, Stateful, connection,
    lambda: connection("STATE_OPEN"),
    lambda: connection("STATE_CLOSING"),  # closing handshake under way: its onClose is still to come
], ids=["stand-in", "stand-in-with-state", "never-connected", "open", "closing"])
def test_a_connection_that_does_not_tell_it_has_closed_is_subscribed(factory, endpoint, loop, make):
    a = endpoint()
    client = make()
    assert factory.subscribe(a, "T", client, "F") == 1
    assert factory.clients[key_of(a, "T")] == [client] and factory.subscriptions[client] == [key_of(a, "T")]


@pytest.mark.parametrize("key_exists", [False, True])
def test_a_closed_connection_is_refused_and_nothing_is_made(factory, endpoint, loop, key_exists):
    a = endpoint()
    key = key_of(a, "T")
    other = Client()
    if key_exists:
        factory.subscribe(a, "T", other, "F")
    before = (dict(factory.service_subscribers), dict(factory.clients), list(factory.subscription_pipes),
              [t.name for t in threads_for(a)])
    gone = connection("STATE_CLOSED")

    with pytest.raises(OSError) as refused:
        factory.subscribe(a, "T", gone, "F")
    assert refused.value.errno == errno.ENOTCONN
    assert str(refused.value) == "[Errno %d] cannot subscribe %s: the connection %s is closed" % (
        errno.ENOTCONN, key, gone.peer)
    assert (dict(factory.service_subscribers), dict(factory.clients), list(factory.subscription_pipes),
            [t.name for t in threads_for(a)]) == before
    assert gone not in factory.subscriptions
    with pytest.raises(KeyError):
        factory.get_my_service_keys(gone)


def test_a_connection_that_closes_while_its_key_is_made_is_refused_and_the_key_goes(factory, zmq_publisher,
                                                                                     monkeypatch, loop):
    pub = zmq_publisher()
    a = pub.endpoint
    key = key_of(a, "T")
    client = connection("STATE_OPEN")
    real_zpipe = brenvik_module.zpipe

    def closing_zpipe(ctx):
        client.state = client.STATE_CLOSED  # the connection is lost meanwhile
        return real_zpipe(ctx)

    monkeypatch.setattr(brenvik_module, "zpipe", closing_zpipe)
    with pytest.raises(OSError) as refused:
        factory.subscribe(a, "T", client, "F")
    assert refused.value.errno == errno.ENOTCONN
    assert factory.service_subscribers == {} and factory.service_subscriber_callbacks == {}
    assert factory.subscription_pipes == {} and factory.subscription_peers == {} and factory.poller.sockets == []
    assert key not in factory.clients and client not in factory.subscriptions
    end = time.monotonic() + 5
    while threads_for(a):  # its thread ends without waiting for a publication
        assert time.monotonic() < end, "subscription thread of the refused key still running"
        time.sleep(0.01)

    # the key can be had again
    monkeypatch.undo()
    other = Client()
    assert factory.subscribe(a, "T", other, "F") == 1
    drive(loop, warm(pub, "T", other))


class Slotted:
    __slots__ = ("peer",)

    def __init__(self):
        self.peer = "tcp4:127.0.0.1:1"


def test_a_client_that_cannot_be_held_weakly_is_refused_before_anything_is_made(factory, endpoint):
    a = endpoint()
    with pytest.raises(TypeError, match="cannot create weak reference to 'Slotted' object"):
        factory.subscribe(a, "T", Slotted(), "F")
    assert factory.service_subscribers == {} and factory.clients == {} and threads_for(a) == []
    with pytest.raises(KeyError):
        factory.get_my_service_keys(Slotted())


def test_a_connection_is_held_while_it_is_on_a_key_and_released_with_its_entry_after(factory, endpoint):
    a = endpoint()
    key = key_of(a, "T")
    kept = Client()
    factory.subscribe(a, "T", kept, "F")
    factory.subscribe(a, "T", Client(), "F")
    factory.subscribe(a, "U", Client(), "F")
    gc.collect()
    on_keys = [c for c in factory.subscriptions if c is not kept]
    assert len(on_keys) == 2, "a connection on a key is held by the key's client list"

    leaving = on_keys[0]
    del on_keys
    factory.unsubscribe_client(leaving)
    # while the connection lives its entry stays, empty, and is the list the factory hands out
    assert factory.subscriptions[leaving] == [] and factory.get_my_service_keys(leaving) is factory.subscriptions[leaving]
    gone = weakref.ref(leaving)
    del leaving
    gc.collect()
    assert gone() is None, "nothing but the factory referred to it"
    assert len(factory.subscriptions) == 2 and kept in factory.subscriptions
    assert factory.clients[key] == [kept] and factory.service_subscribers[key] == 1


# ------------------------------------------------------------------------------------------------
# kick-start failures are rolled back
# ------------------------------------------------------------------------------------------------

class FailingPoller:
    """The factory's poller with a failing register."""

    def __init__(self, real):
        self.real = real

    def register(self, *args):
        raise zmq.ZMQError(zmq.EINVAL)

    def __getattr__(self, name):
        return getattr(self.real, name)


class FailingThread(threading.Thread):
    def start(self):
        raise RuntimeError("can't start new thread")


def fail_zpipe(ctx):
    raise zmq.ZMQError(zmq.EMTHREAD)


@pytest.mark.parametrize("where", ["zpipe", "zpipe-three", "register", "thread-start"])
def test_failed_kick_start_is_rolled_back_and_retried(factory, zmq_publisher, monkeypatch, where, loop):
    pub = zmq_publisher()
    a = pub.endpoint
    key = key_of(a, "T")
    c1 = Client()
    # an earlier teardown left a terminated context for the key
    factory.subscribe(a, "T", c1, "F")
    factory.unsubscribe(a, "T", c1)
    old_ctx = factory.subscription_context[key]
    for t in threads_for(a):  # the torn-down key's thread ends on its own
        t.join(2)

    made = []
    real_zpipe = brenvik_module.zpipe

    def recording_zpipe(ctx):
        pair = real_zpipe(ctx)
        made.extend(pair)
        made.append(ctx)
        if where == "zpipe-three":
            extra = ctx.socket(zmq.PAIR)
            made.append(extra)
            return pair + (extra,)
        return pair

    monkeypatch.setattr(brenvik_module, "zpipe", fail_zpipe if where == "zpipe" else recording_zpipe)
    real_poller = factory.poller
    if where == "register":
        factory.poller = FailingPoller(real_poller)
    if where == "thread-start":
        monkeypatch.setattr(brenvik_module, "threading",
                            types.SimpleNamespace(Thread=FailingThread, Lock=threading.Lock, RLock=threading.RLock))
    threads_before = len(threads_for(a))

    with pytest.raises((zmq.ZMQError, ValueError, OSError)) as failed:
        factory.subscribe(a, "T", c1, "F")
    if where == "thread-start":  # the system's refusal of a thread is a refusal for want of resources
        assert isinstance(failed.value, OSError) and failed.value.errno == errno.EAGAIN, failed.value
        assert key in str(failed.value) and "can't start new thread" in str(failed.value)

    assert factory.service_subscribers == {} and factory.service_subscriber_callbacks == {}
    assert factory.subscription_pipes == {} and factory.subscription_peers == {}
    assert factory.subscription_context == {key: old_ctx}
    assert real_poller.sockets == []
    assert factory.clients == {key: []} and factory.subscriptions == {c1: []}
    assert all(s.closed for s in made)
    assert len(threads_for(a)) == threads_before

    # the next subscribe of the key tries again, and works
    monkeypatch.undo()
    factory.poller = real_poller
    assert factory.subscribe(a, "T", c1, "F") == 1
    assert factory.service_subscribers == {key: 1}
    drive(loop, warm(pub, "T", c1))
    pub.send("T", "after")
    drive(loop, until(lambda: c1.data() == ["T", "after"]))


class ThreadContextFails:
    """The zmq module as the factory sees it, except that a subscription thread cannot get a
    context (as when the process has no descriptor left for it)."""

    def __getattr__(self, name):
        return getattr(zmq, name)

    def Context(self):
        if threading.current_thread().name.startswith(THREAD):
            raise zmq.ZMQError(errno.EMFILE)
        return zmq.Context()


@pytest.mark.parametrize("short", ["descriptors", "thread-context"])
def test_subscription_without_resources_fails_cleanly_and_is_rolled_back(factory, zmq_publisher, monkeypatch, loop,
                                                                         short):
    pub = zmq_publisher()
    a = pub.endpoint
    key = key_of(a, "T")
    c1, c2 = Client(), Client()
    factory.subscribe(a, "live", c2, "F")  # a key that lives on throughout
    drive(loop, warm(pub, "live", c2))  # connected to the publisher
    baseline = task_and_fd_counts()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if short == "descriptors":
        resource.setrlimit(resource.RLIMIT_NOFILE, (baseline[1] + 40, hard))
    else:
        monkeypatch.setattr(brenvik_module, "zmq", ThreadContextFails())
    try:
        with pytest.raises(OSError) as failed:
            factory.subscribe(a, "T", c1, "F")
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        monkeypatch.undo()
    assert failed.value.errno == errno.EMFILE and key in str(failed.value)
    if short == "descriptors":
        assert "too few free file descriptors" in str(failed.value)
    else:
        assert "Too many open files" in str(failed.value)

    assert key not in factory.service_subscribers and key not in factory.service_subscriber_callbacks
    assert key not in factory.subscription_pipes and key not in factory.subscription_peers
    assert key not in factory.subscription_context and len(factory.poller.sockets) == 1
    assert key not in factory.clients and c1 not in factory.subscriptions
    assert [t.name for t in threads_for(a)] == [THREAD + a + "-live"]
    back_to(baseline)

    # with the resources back, the same subscription works, and so did the other key all along
    assert factory.subscribe(a, "T", c1, "F") == 2
    drive(loop, warm(pub, "T", c1))
    drive(loop, warm(pub, "live", c2))


# ------------------------------------------------------------------------------------------------
# the subscription thread
# ------------------------------------------------------------------------------------------------

def test_topic_prefix_filter_and_reported_topic(factory, zmq_publisher, loop):
    pub = zmq_publisher()
    a = pub.endpoint
    every, news, words = Client(), Client(), Client()
    factory.subscribe(a, "", every, "all")
    factory.subscribe(a, "news", news, "onNews")
    factory.subscribe(a, "two_words", words, "onWords")
    drive(loop, warm(pub, "", every))
    drive(loop, warm(pub, "news", news))
    drive(loop, warm(pub, "two_words", words))
    for c in (every, news, words):
        c.got.clear()

    pub.send("news.sports", "goal")
    pub.send("weather")
    pub.send("two_words!")
    drive(loop, until(lambda: len(every.got) == 4 and len(news.got) == 2 and len(words.got) == 1))
    drive(loop, asyncio.sleep(0.1))
    assert every.got == [{"funcName": "all", "args": {"data": d, "topic": "", "tick": 1}}
                         for d in ["news.sports", "goal", "weather", "two_words!"]]
    assert news.got == [{"funcName": "onNews", "args": {"data": d, "topic": "news", "tick": 1}}
                        for d in ["news.sports", "goal"]]
    assert words.got == [{"funcName": "onWords", "args": {"data": "two_words!", "topic": "words", "tick": 1}}]
    assert [list(m) for m in news.got] == [["funcName", "args"]] * 2
    assert [list(m["args"]) for m in news.got] == [["data", "topic", "tick"]] * 2


def task_and_fd_counts():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


def back_to(baseline, limit=5.0):
    """Wait (bounded) until this process holds no more threads and descriptors than `baseline`
    (what earlier tests left behind may end meanwhile)."""
    end = time.monotonic() + limit
    while any(now > then for now, then in zip(task_and_fd_counts(), baseline)):
        if time.monotonic() > end:
            raise AssertionError("threads and descriptors %s, baseline %s" % (task_and_fd_counts(), baseline))
        time.sleep(0.01)


@pytest.mark.parametrize("after", ["silent", "publication"])
def test_teardown_ends_the_thread_and_releases_its_resources_promptly(factory, zmq_publisher, loop, debug_logs,
                                                                      after):
    """The publisher stays silent after the teardown (or publishes once more): either way each
    torn-down key's thread ends at once and its context, sockets and threads are released."""
    pub = zmq_publisher()
    a = pub.endpoint
    drive(loop, asyncio.sleep(0.05))
    baseline = task_and_fd_counts()
    topics = ["T%d" % i for i in range(5)]
    c1 = Client()
    for topic in topics:
        factory.subscribe(a, topic, c1, "F")
    drive(loop, warm(pub, "T0", c1))
    assert len(threads_for(a)) == 5 and task_and_fd_counts()[0] >= baseline[0] + 5 * 5

    debug_logs.clear()
    for topic in topics:
        factory.unsubscribe(a, topic, c1)
    if after == "publication":
        pub.send("T0", "dropped")
    for t in threads_for(a):
        t.join(5)
    assert threads_for(a) == []
    back_to(baseline)
    for topic in topics:
        assert ("INFO", "process_subscription thread exiting for " + key_of(a, topic)) in messages(debug_logs)
    assert messages(debug_logs).count(("DEBUG", "Cleaning up subscription resources")) == 5
    assert [m for m in messages(debug_logs) if m[0] == "WARNING"] == []
    drive(loop, asyncio.sleep(0.05))
    assert c1.got == []


def test_resubscription_right_after_teardown(factory, zmq_publisher, loop, debug_logs):
    """The old thread ends without waiting for a publication; the new one serves the key."""
    pub = zmq_publisher()
    a = pub.endpoint
    c1 = Client()
    factory.subscribe(a, "T", c1, "F")
    drive(loop, warm(pub, "T", c1))
    old = threads_for(a)
    factory.unsubscribe(a, "T", c1)
    factory.subscribe(a, "T", c1, "G")
    old[0].join(5)
    assert not old[0].is_alive() and len(threads_for(a)) == 1
    drive(loop, warm(pub, "T", c1))
    assert [m for m in messages(debug_logs) if m[0] == "WARNING"] == []

    c1.got.clear()
    for i in range(20):
        pub.send("T%d" % i)
    drive(loop, until(lambda: len(c1.got) == 20))
    drive(loop, asyncio.sleep(0.1))
    assert c1.data() == ["T%d" % i for i in range(20)]
    assert {m["funcName"] for m in c1.got} == {"G"}


class RaisingPipe:
    def __init__(self, error):
        self.error = error

    def send_multipart(self, *args, **kwargs):
        raise self.error


TRIAGE = [
    (zmq.EINVAL, "WARNING", "ZeroMQ TransportClass / Endpoint cannot be setup for [pipe]."),
    (zmq.EPROTONOSUPPORT, "WARNING", "ZeroMQ TransportClass / Endpoint cannot be setup for [pipe]."),
    (zmq.ENOCOMPATPROTO, "WARNING", "ZeroMQ TransportClass / Endpoint cannot be setup for [pipe]."),
    (zmq.EADDRINUSE, "WARNING", "ZeroMQ TransportClass / Endpoint cannot be setup for [pipe]."),
    (zmq.EADDRNOTAVAIL, "WARNING", "ZeroMQ TransportClass / Endpoint cannot be setup for [pipe]."),
    (19, "WARNING", "ZeroMQ request was made against a non-existent device or not using a valid socket [pipe]."),
    (zmq.ENOTSOCK, "WARNING",
     "ZeroMQ request was made against a non-existent device or not using a valid socket [pipe]."),
    (zmq.ETERM, "INFO", "ZeroMQ Context is not in a state to handle this request for [pipe]."),
    (zmq.EMTHREAD, "INFO", "ZeroMQ Context is not in a state to handle this request for [pipe]."),
    (zmq.EHOSTUNREACH, None, None),
]


def run_thread_with(factory, pub, pipe, topic="T"):
    """process_subscription on a thread of its own, its key present, until it ends."""
    key = key_of(pub.endpoint, topic)
    factory.service_subscribers[key] = 1
    t = threading.Thread(target=factory.process_subscription, args=(pipe, pub.endpoint, topic, False),
                         name=THREAD + pub.endpoint + "-" + topic, daemon=True)
    t.start()
    end = time.monotonic() + 5
    while t.is_alive() and time.monotonic() < end:
        pub.send(topic, "x")
        t.join(0.02)
    assert not t.is_alive()
    del factory.service_subscribers[key]
    return key


@pytest.mark.parametrize("errno, level, text", TRIAGE)
@pytest.mark.parametrize("verbose", [False, True])
def test_zeromq_error_in_forwarding_is_triaged_by_number(factory, zmq_publisher, debug_logs, errno, level, text,
                                                         verbose):
    pub = zmq_publisher()
    debug_logs.clear()
    key = run_thread_with(factory, pub, RaisingPipe(zmq.ZMQError(errno)))
    expected = [("INFO", "process_subscription forwarder: " + pub.endpoint)]
    if level:
        expected.append((level, text))
    expected += [
        ("DEBUG", "Closing subscriber socket"),
        ("DEBUG", "Cleaning up subscription resources"),
        ("INFO", "process_subscription thread exiting for " + key),
    ]
    assert messages(debug_logs) == expected


def test_other_failure_in_forwarding_cleans_up_then_ends_the_thread(factory, zmq_publisher, debug_logs,
                                                                    monkeypatch):
    pub = zmq_publisher()
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args.exc_type))
    debug_logs.clear()
    key = run_thread_with(factory, pub, RaisingPipe(ValueError("not a ZeroMQ error")))
    assert messages(debug_logs) == [
        ("INFO", "process_subscription forwarder: " + pub.endpoint),
        ("DEBUG", "Cleaning up subscription resources"),
        ("INFO", "process_subscription thread exiting for " + key),
    ]
    assert seen == [ValueError]


@pytest.mark.parametrize("address", ["tcp://127.0.0.1", "nonsense", "tcp://127.0.0.1:notaport"])
def test_malformed_endpoint_ends_only_its_thread_with_one_error(factory, zmq_publisher, loop, debug_logs,
                                                                address):
    c1, c2 = Client(), Client()
    assert factory.subscribe(address, "T", c1, "F") == 1
    drive(loop, until(lambda: not threads_for(address), what="set-up failure"))
    errors = [r for r in debug_logs.records if r.name == LOGGER and r.levelname == "ERROR"]
    assert len(errors) == 1 and key_of(address, "T") in errors[0].getMessage()
    assert errors[0].exc_info is not None
    assert ("INFO", "process_subscription forwarder: " + address) not in messages(debug_logs)
    # the key stays registered; the rest of the factory works
    assert factory.service_subscribers == {key_of(address, "T"): 1}
    pub = zmq_publisher()
    factory.subscribe(pub.endpoint, "T", c2, "F")
    drive(loop, warm(pub, "T", c2))
    factory.unsubscribe(address, "T", c1)
    assert key_of(address, "T") not in factory.subscription_pipes


def test_publisher_started_late_and_restarted(factory, zmq_publisher, loop):
    pub = zmq_publisher(bind=False)
    c1 = Client()
    factory.subscribe(pub.endpoint, "T", c1, "F")
    drive(loop, asyncio.sleep(0.1))
    pub.start()
    drive(loop, warm(pub, "T", c1))
    pub.send("T1")
    drive(loop, until(lambda: c1.data() == ["T1"]))

    pub.stop()
    drive(loop, asyncio.sleep(0.1))
    pub.start()
    c1.got.clear()
    drive(loop, warm(pub, "T", c1))
    pub.send("T2")
    drive(loop, until(lambda: c1.data() == ["T2"]))
    assert len(threads_for(pub.endpoint)) == 1


# ------------------------------------------------------------------------------------------------
# the relay loop and the push
# ------------------------------------------------------------------------------------------------

def test_every_frame_is_its_own_push_with_the_creators_callback(factory, zmq_publisher, loop):
    pub = zmq_publisher()
    c1, c2 = Client(), Client()
    factory.subscribe(pub.endpoint, "T", c1, "first")
    factory.subscribe(pub.endpoint, "T", c2, "second")
    drive(loop, warm(pub, "T", c1, c2))
    pub.send("T", "payload", "")
    pub.send("T", "ünïcødé ✓")
    drive(loop, until(lambda: len(c2.got) == 5))
    drive(loop, asyncio.sleep(0.05))
    expected = [{"funcName": "first", "args": {"data": d, "topic": "T", "tick": 1}}
                for d in ["T", "payload", "", "T", "ünïcødé ✓"]]
    assert c1.got == expected and c2.got == expected
    assert c1.got[0]["args"] is c2.got[0]["args"]  # one args map per frame, for every client


@pytest.mark.parametrize("error", [Disconnected("Attempt to send on a closed protocol"),
                                   ConnectionResetError("reset by peer"),
                                   AttributeError("'NoneType' object has no attribute 'write'")])
def test_send_to_a_closed_connection_is_logged_and_others_still_receive(factory, zmq_publisher, loop, debug_logs,
                                                                        error):
    pub = zmq_publisher()
    gone, live = Client(fail=error), Client()
    factory.subscribe(pub.endpoint, "T", gone, "F")
    factory.subscribe(pub.endpoint, "T", live, "F")
    drive(loop, warm(pub, "T", live))
    debug_logs.clear()
    pub.send("T-frame")
    drive(loop, until(lambda: live.data() == ["T-frame"]))
    assert messages(debug_logs, "root") == [
        ("DEBUG", "Attempt to send on a closed protocol: %s: %s" % (type(error).__name__, error))]
    assert factory.clients[key_of(pub.endpoint, "T")] == [gone, live]


def test_call_js_function_directly(factory, loop, debug_logs):
    c1, c2 = Client(), Client()
    factory.clients["k_t"] = [c1, c2]
    args = {"data": "d"}
    coro = factory.callJSFunction("k_t", "fn", args)
    assert asyncio.iscoroutine(coro)
    assert drive(loop, coro) is None
    assert c1.got == c2.got == [{"funcName": "fn", "args": args}]
    debug_logs.clear()
    drive(loop, factory.callJSFunction("nobody_t", "fn", args))
    assert messages(debug_logs) == [("DEBUG", "no clients registered for 'nobody_t'")]


def test_frames_of_a_key_without_clients_are_dropped_quietly(factory, zmq_publisher, loop, debug_logs):
    pub = zmq_publisher()
    c1 = Client()
    factory.subscribe(pub.endpoint, "T", c1, "F")
    drive(loop, warm(pub, "T", c1))
    factory.clients[key_of(pub.endpoint, "T")].clear()
    debug_logs.clear()
    for i in range(5):
        pub.send("T%d" % i)
    pipe = factory.subscription_pipes[key_of(pub.endpoint, "T")]
    drive(loop, asyncio.sleep(0.2))
    assert c1.got == [] and pipe.poll(0) == 0  # received and dropped
    assert [m for m in messages(debug_logs) if m[0] != "DEBUG"] == []


class ClosingPoller:
    """Closes one socket after the poll found it ready: a teardown between poll and read."""

    def __init__(self, real, victim):
        self.real, self.victim = real, victim

    def poll(self, timeout=None):
        events = self.real.poll(timeout)
        if any(s is self.victim for s, _ in events) and not self.victim.closed:
            self.victim.close()
        return events

    def __getattr__(self, name):
        return getattr(self.real, name)


@pytest.mark.parametrize("fault", ["not-utf8", "closed-after-poll", "push-fails"])
def test_bad_frame_is_dropped_with_a_warning_and_relaying_goes_on(factory, zmq_publisher, loop, debug_logs, fault):
    pub, other = zmq_publisher(), zmq_publisher()
    bad_key = key_of(pub.endpoint, "T")
    c1, c2 = Client(), Client()
    factory.subscribe(pub.endpoint, "T", c1, "F")
    factory.subscribe(other.endpoint, "T", c2, "F")
    drive(loop, warm(pub, "T", c1))
    drive(loop, warm(other, "T", c2))
    debug_logs.clear()

    if fault == "not-utf8":
        pub.send(b"T\xff\xfe")
        pub.send("T-good")
    elif fault == "closed-after-poll":
        factory.poller = ClosingPoller(factory.poller, factory.subscription_pipes[bad_key])
        pub.send("T-lost")
    else:
        c1.fail = ValueError("cannot send this")
        pub.send("T-refused")
    drive(loop, until(lambda: any(r.levelname == "WARNING" for r in debug_logs.records), what="warning"))
    warning = [m for m in messages(debug_logs) if m[0] == "WARNING"][0][1]
    assert warning.startswith("pipe_loop dropped a frame for " + bad_key + ": ")

    if fault == "not-utf8":
        assert "UnicodeDecodeError" in warning
        drive(loop, until(lambda: c1.data() == ["T-good"]))
    elif fault == "closed-after-poll":
        assert "ZMQError" in warning
        factory.poller = factory.poller.real
        factory.unsubscribe(pub.endpoint, "T", c1)  # the teardown of the closed end is quiet
        assert bad_key not in factory.subscription_pipes
    else:
        assert "ValueError: cannot send this" in warning
        c1.fail = None
        pub.send("T-later")
        drive(loop, until(lambda: c1.data() == ["T-later"]))
    other.send("T-other")
    drive(loop, until(lambda: c2.data() == ["T-other"]))


class ScriptedPoller:
    """A poller whose poll raises the given errors, then answers through the real one."""

    def __init__(self, real, errors):
        self.real, self.errors, self.polls = real, list(errors), 0

    def poll(self, timeout=None):
        self.polls += 1
        assert timeout == 0
        if self.errors:
            raise self.errors.pop(0)
        return self.real.poll(timeout)

    def __getattr__(self, name):
        return getattr(self.real, name)


@pytest.mark.parametrize("error, level, text", [
    (zmq.ZMQError(zmq.ETERM), "WARNING",
     "pipe_loop poll error: %s (errno=%s)" % (zmq.ZMQError(zmq.ETERM), zmq.ETERM)),
    # not a ZeroMQ error: reported with its traceback, and the relay still goes on
    (ValueError("odd poller"), "ERROR", "pipe_loop cycle failed: ValueError: odd poller"),
])
def test_poll_error_is_logged_and_the_loop_goes_on(factory, zmq_publisher, loop, debug_logs, error, level, text):
    pub = zmq_publisher()
    c1 = Client()
    factory.subscribe(pub.endpoint, "T", c1, "F")
    drive(loop, warm(pub, "T", c1))
    debug_logs.clear()
    factory.poller = ScriptedPoller(factory.poller, [error] * 3)
    pub.send("T-after")
    drive(loop, until(lambda: c1.data() == ["T-after"]))
    assert [m for m in messages(debug_logs) if m[0] in ("WARNING", "ERROR")] == [(level, text)] * 3
    if level == "ERROR":
        assert all(r.exc_info for r in debug_logs.records if r.levelname == "ERROR")
    assert not factory._pipe_loop_task.done()


def test_idle_loop_polls_without_spinning(factory, loop):
    scripted = ScriptedPoller(factory.poller, [])
    factory.poller = scripted
    drive(loop, asyncio.sleep(0.3))
    assert 3 <= scripted.polls <= 40


class Interrupted(Client):
    """A connection whose send is where Ctrl-C lands."""

    def sendSerializedMessage(self, message, isBinary=True):
        raise KeyboardInterrupt()


@pytest.mark.parametrize("where", ["poll", "push"])
def test_interrupt_in_the_relay_loop_ends_it_and_reaches_whoever_runs_the_event_loop(factory, zmq_publisher, loop,
                                                                                      debug_logs, where):
    """The relay loop ends at Ctrl-C without a log line, and the interrupt leaves the event loop
    (in a server: run_forever inside run, which then shuts the server down)."""
    if where == "poll":
        factory.poller = ScriptedPoller(factory.poller, [KeyboardInterrupt()])
    else:
        pub = zmq_publisher()
        first = Client()
        factory.subscribe(pub.endpoint, "T", first, "F")
        drive(loop, warm(pub, "T", first))
        factory.subscribe(pub.endpoint, "T", Interrupted(), "F")
        pub.send("T-now")
    debug_logs.clear()
    guard = loop.call_later(5, loop.stop)  # bounded, should the interrupt stay in the relay loop
    with pytest.raises(KeyboardInterrupt):
        loop.run_forever()
    guard.cancel()
    task = factory._pipe_loop_task
    assert task.done() and task.exception() is None and task.result() is None
    assert outside_threads(debug_logs) == []
    if where == "push":
        assert first.data() == ["T-now"]


def test_many_keys_at_once_each_client_gets_only_its_keys(factory, zmq_publisher, loop):
    pubs = [zmq_publisher() for _ in range(4)]
    topics = ["t%d" % i for i in range(10)]
    keyed = {}
    for pub in pubs:
        for topic in topics:
            keyed[(pub.endpoint, topic)] = Client()
            factory.subscribe(pub.endpoint, topic, keyed[(pub.endpoint, topic)], "F")
    everything = Client()
    for pub in pubs:
        for topic in topics:
            factory.subscribe(pub.endpoint, topic, everything, "F")
    assert len(factory.subscription_pipes) == 40 and len(factory.poller.sockets) == 40
    assert all(len(threads_for(pub.endpoint)) == 10 for pub in pubs)
    for (address, topic), client in keyed.items():
        pub = next(p for p in pubs if p.endpoint == address)
        drive(loop, warm(pub, topic + "/", client))
    # "t1" is a prefix of no other topic here: t1/ ... t9/ with the slash
    for pub in pubs:
        for topic in topics:
            pub.send("%s/%s" % (topic, pub.port))
    drive(loop, until(lambda: all(len(c.got) == 1 for c in keyed.values())))
    for (address, topic), client in keyed.items():
        assert client.data() == ["%s/%s" % (topic, address.rsplit(":", 1)[1])]
        assert client.got[0]["args"]["topic"] == topic
    for client in list(keyed.values()) + [everything]:
        factory.unsubscribe_client(client)
    assert factory.subscription_pipes == {} and factory.poller.sockets == []
    for pub in pubs:
        ended(pub.endpoint, lambda: [pub.send(t + "/end") for t in topics])


# ------------------------------------------------------------------------------------------------
# concurrency
# ------------------------------------------------------------------------------------------------

def test_concurrent_subscriptions_of_one_key_make_one_thread_and_add_each_client_once(factory, endpoint):
    a = endpoint()
    clients = [Client() for _ in range(8)]
    start = threading.Barrier(16)
    results, failures = [], []

    def worker(client):
        try:
            start.wait(5)
            results.append(factory.subscribe(a, "T", client, "F"))
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)

    workers = [threading.Thread(target=worker, args=(c,)) for c in clients * 2]  # every client twice
    for w in workers:
        w.start()
    for w in workers:
        w.join(10)
    assert failures == [] and results == [1] * 16
    key = key_of(a, "T")
    assert len(threads_for(a)) == 1 and list(factory.subscription_pipes) == [key]
    assert len(factory.poller.sockets) == 1
    assert sorted(map(id, factory.clients[key])) == sorted(map(id, clients))
    assert factory.service_subscribers[key] == 8


def test_subscription_churn_with_traffic_keeps_tables_consistent(factory, zmq_publisher, loop):
    pub = zmq_publisher()
    topics = ["A", "B", "C"]
    stop = threading.Event()
    failures = []

    def churn(n):
        me = Client()
        i = 0
        try:
            while not stop.is_set():
                topic = topics[(n + i) % len(topics)]
                factory.subscribe(pub.endpoint, topic, me, "F")
                if i % 3 == 0:
                    factory.unsubscribe_client(me)
                else:
                    factory.unsubscribe(pub.endpoint, topic, me)
                i += 1
        except Exception as e:  # pragma: no cover - reported below
            failures.append(e)

    async def traffic():
        end = time.monotonic() + 1.0
        n = 0
        while time.monotonic() < end:
            pub.send(topics[n % 3], "x")
            n += 1
            await asyncio.sleep(0.001)

    workers = [threading.Thread(target=churn, args=(n,)) for n in range(6)]
    for w in workers:
        w.start()
    try:
        drive(loop, traffic())
    finally:
        stop.set()
        for w in workers:
            w.join(10)
    assert failures == []
    assert not factory._pipe_loop_task.done()
    with factory.lock:
        assert factory.service_subscribers == {} and factory.subscription_pipes == {}
        assert factory.subscription_peers == {} and factory.poller.sockets == []
        assert all(v == [] for v in factory.clients.values())
    ended(pub.endpoint, lambda: [pub.send(t, "end") for t in topics])


# ------------------------------------------------------------------------------------------------
# interpreter exit
# ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("keys, mode, runs, slow", [
    (8, "flowing", 1, ()),
    (8, "silent", 1, ()),
    (40, "torn-down", 1, ()),  # enough threads ending at once to meet the exit
    (3, "silent", 3, ("--slow-handler", "1", "--slow-finaliser", "3")),
    (200, "flowing", 3, ()),  # (bench/broadcast_limits.py exit: 20 exits with 1,000 keys)
], ids=["publications-flowing", "silent-publisher", "torn-down-at-exit", "slow-log-handler-and-finaliser",
        "many-keys-under-load"])
def test_interpreter_exit_ends_subscription_threads_cleanly(zmq_publisher, tmp_path, keys, mode, runs, slow):
    """A process that ends while its subscription threads wait in their receive (or while
    publications keep arriving, or while the threads of keys just torn down are ending, or while
    a log handler and a finaliser are slow at exit) exits normally, every time: every thread is
    woken and has ended before the interpreter finalises. Several processes run at once (each
    adds load to the others)."""
    import subprocess
    import sys

    pub = zmq_publisher()
    if mode == "flowing":
        stop, sender = flooding(pub, keys, 0.0005 if keys < 100 else 0.02)
    try:
        procs = [subprocess.Popen([sys.executable, APP, "exit", pub.endpoint, str(keys), mode, *slow],
                                  cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(runs)]
        outputs = [p.communicate(timeout=120) for p in procs]
    finally:
        if mode == "flowing":
            stop.set()
            sender.join(5)
    for p, (out, err) in zip(procs, outputs):
        assert p.returncode == 0, err[-2000:]
        assert out.splitlines() == ["leaving", "threads alive at the end: 0"], (out, err[-2000:])
