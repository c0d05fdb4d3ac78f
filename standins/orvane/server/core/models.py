from django.db import models


class JobList(models.Model):
    """A scheduled job: which function of which module runs when."""

    job_id = models.CharField(max_length=255, unique=True)
    module_name = models.CharField(max_length=255)
    func_name = models.CharField(max_length=255)
    trigger = models.CharField(max_length=64)
    configuration = models.TextField()
    description = models.TextField(blank=True, default="")
    # True for jobs the user added, False for ones the project ships.
    type = models.BooleanField(default=False)

    def __str__(self):
        return self.job_id
