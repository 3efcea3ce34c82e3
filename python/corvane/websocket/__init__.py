"""The WebSocket side of corvane: the connection protocol (rpc), the decorators and server start
(corvane), the ZeroMQ broadcast factory (Brenvik) and its pipe helper (zhelpers)."""
