"""Workspace template: copied into new workspaces and shipped in built apps."""
