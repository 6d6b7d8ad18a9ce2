"""`python -m quorvane`: the `quorvane` command."""

from .cli import main

raise SystemExit(main())
