# The plugin from the tree (installed, pytest loads it by its entry point),
# and pytester for the plugin's own tests.
pytest_plugins = ["tz2sim.pytest_plugin", "pytester"]
