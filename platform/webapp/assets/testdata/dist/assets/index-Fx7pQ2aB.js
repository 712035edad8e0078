import "./alpha-Ab12Cd34.js";
document.getElementById("root").textContent = "fixture";
