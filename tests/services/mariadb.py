"""Test service fixtures (to be filled)."""
