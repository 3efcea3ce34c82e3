"""corvane: a server framework that serves the methods of an application's Python class to
browser clients over WebSocket.

Clients call registered methods with JSON text or msgpack binary frames; every reply is a msgpack
binary frame. Coroutine methods run on the event loop, plain ones on a shared thread pool and
CPU-bound ones in a process pool, with timeouts, rate limits, an optional login gate, streamed
results, uploads and calls from the server to the browser. The modules are written in C++:

    corvane.websocket.rpc        WebSocketRPCServerProtocol, the connection class to derive from
    corvane.websocket.corvane    the decorators (corvane_class, corvane_method, ...); run()
    corvane.websocket.Brenvik    a server factory that relays ZeroMQ publications
    corvane.session              sessions, logins, users and mail (Mardonel, Pellacourt, ...)
    corvane.error_printing       logging of the exception being handled

A first server:

    from corvane.websocket.rpc import WebSocketRPCServerProtocol
    from corvane.websocket.corvane import corvane_class, corvane_method

    @corvane_class
    class Server(WebSocketRPCServerProtocol):
        @corvane_method
        async def hello(self, name):
            return "Hello, " + name

    Server().run("127.0.0.1", 8765)

README.md describes the protocol and every feature. MySQL access goes through the package pondrel,
installed beside this one.
"""
