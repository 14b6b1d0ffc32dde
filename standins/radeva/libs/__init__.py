"""Helpers shared by gate libraries."""
