from rest_framework import serializers

from orvane.server.core import models


class ExampleSerializer(serializers.ModelSerializer):
    class Meta:
        model = models.Example
        fields = "__all__"
        read_only_fields = ["id", "create_time", "update_time"]
