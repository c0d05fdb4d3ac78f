"""Resources the command line copies into workspaces and apps."""
