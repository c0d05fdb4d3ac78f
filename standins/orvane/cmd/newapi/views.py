from django_filters.rest_framework import DjangoFilterBackend
from rest_framework import viewsets

from orvane.server.core import models, serializers, filter


class ExampleViewSet(viewsets.ModelViewSet):
    queryset = models.Example.objects.all()
    serializer_class = serializers.ExampleSerializer
    filter_backends = [DjangoFilterBackend]
    filterset_class = filter.ExampleFilter
