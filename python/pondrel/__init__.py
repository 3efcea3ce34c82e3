"""pondrel: MySQL and MariaDB access over MariaDB Connector/C, as the session storage and the
legacy table operations of corvane use it.

    pondrel.Connection   Connection.create(connector, db_config) opens a raw connection
                         (autocommit off); Error is what every failure raises
    pondrel.Access       Access, whose static operations run statements on such a connection:
                         insert_one, update_one, insert_many, update_many, search, select,
                         iter_object

    from pondrel.Connection import Connection
    from pondrel.Access import Access

    conn = Connection.create("app", {"host": "127.0.0.1", "port": 3306, "user": "corvane",
                                     "password": "...", "database": "quintora"})
    labels, rows = Access.select(conn, "SELECT id, username FROM user WHERE id > %s", params=(0,))
    conn.close()

Every value is bound as a parameter, never formatted into the SQL text. The operations never
commit, roll back or close: the caller does.
"""
