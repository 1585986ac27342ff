window.qz = { fixture: "bridge" };
