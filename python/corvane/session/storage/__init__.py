"""Session storage backends: the interface (base.SessionStorageBackend), in memory
(memory.InMemorySessionStorage) and over MySQL (mysql.MySQLSessionStorage)."""
