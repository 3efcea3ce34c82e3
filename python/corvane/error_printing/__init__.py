"""Logging of the exception being handled, with its traceback (Tindrel)."""
