"""One adapter per testinfra module: each property is one line over a
quorvane probe where one answers it, else over a shell command run through
the host (which follows `host.sudo()`)."""
