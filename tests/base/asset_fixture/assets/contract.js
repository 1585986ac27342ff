window.Contract = { fixture: "contract" };
