import os
import sys

# The staged package: build/python, unless PYTHONPATH already names a build to test.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
if not os.environ.get("PYTHONPATH"):
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "build", "python"))
