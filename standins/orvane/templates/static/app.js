document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("app").textContent = "Hello from Orvane";
});
