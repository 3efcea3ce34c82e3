"""Sessions for corvane connections: the session mixins Mardonel (users over a storage backend)
and Pellacourt (users in memory), the session object Haldimer, mail (Email), the legacy table
operations (Varnholt) and the storage backends (storage)."""
