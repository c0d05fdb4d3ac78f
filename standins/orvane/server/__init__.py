"""Django side of the framework: settings, the job list and signals."""
