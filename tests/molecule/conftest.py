# The role's scenario tests run inside Molecule's verifier, against its
# instance (test_molecule.py starts them), never in this session.
collect_ignore = ["quorvane_app"]
