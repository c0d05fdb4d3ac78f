from django_filters import rest_framework as filters

from orvane.server.core import models, serializers, filter


class ExampleFilter(filters.FilterSet):
    name = filters.CharFilter(field_name="name", lookup_expr="icontains")

    class Meta:
        model = models.Example
        fields = ["name"]
