from django.db import models


class Example(models.Model):
    name = models.CharField(max_length=255, verbose_name="name")
    description = models.TextField(blank=True, default="", verbose_name="description")
    create_time = models.DateTimeField(auto_now_add=True, verbose_name="created")
    update_time = models.DateTimeField(auto_now=True, verbose_name="updated")

    class Meta:
        ordering = ["-create_time"]
        verbose_name = "Example"
        verbose_name_plural = verbose_name

    def __str__(self):
        return self.name
