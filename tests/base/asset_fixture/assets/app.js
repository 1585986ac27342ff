window.qz.fixture = "app";
