#!/usr/bin/python3
# Opens each file named on the command line with psd-tools, saves it without
# a change and prints one line per file: "same" or "differs" (or "fails"
# when psd-tools cannot open or save it), then the file's name.
import io
import logging
import sys
import warnings

from psd_tools import PSDImage

warnings.simplefilter('ignore')
logging.disable(logging.CRITICAL)

for path in sys.argv[1:]:
    try:
        with open(path, 'rb') as f:
            original = f.read()
        out = io.BytesIO()
        PSDImage.open(io.BytesIO(original)).save(out)
        word = 'same' if out.getvalue() == original else 'differs'
    except Exception:
        word = 'fails'
    print(word, path, flush=True)
