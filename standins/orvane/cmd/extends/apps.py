# Placeholder: the app command writes this file anew with the app's own name.
from django.apps import AppConfig


class ExtendsConfig(AppConfig):
    default_auto_field = "django.db.models.BigAutoField"
    name = "extends"
