# The tz2sim plugin (an installed tz2sim loads it by itself): the `terminal`
# fixture and the --tz2-* options.
pytest_plugins = ["tz2sim.pytest_plugin"]
