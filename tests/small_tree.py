"""A throwaway tree of small files, for the self-tests of the source checks."""
import contextlib
import os
import tempfile


@contextlib.contextmanager
def small_tree(files):
    """A temporary folder holding `files` (a path relative to it -> the file's text),
    removed with everything in it afterwards."""
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        yield root
