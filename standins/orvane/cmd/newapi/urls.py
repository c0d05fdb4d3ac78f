from django.urls import include, path
from rest_framework import routers

from orvane.server.function import example

router = routers.DefaultRouter()
router.register(r'example', views.ExampleViewSet)

urlpatterns = [path('', include(router.urls))]
