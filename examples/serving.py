"""What the example servers share: serving until Ctrl-C, and one clear line for a port in use.

    from serving import run_or_exit
    run_or_exit(MyServer(), "127.0.0.1", 8765)          # run()'s options as keywords
"""
import errno
import sys


def run_or_exit(server, host, port, **options):
    """server.run(host, port, **options); a port another process listens on ends the program with
    one line, "port <port> is in use; pass another port", and exit status 1."""
    try:
        server.run(host, port, **options)
    except OSError as e:
        if e.errno != errno.EADDRINUSE:
            raise
        sys.exit("port %d is in use; pass another port" % port)
