// Only the transport exists in placeholder builds; the service modules
// come with the real interface.
window.varnoxTest = window.varnoxPlaceholder;
document.getElementById("status").textContent = "ready";
