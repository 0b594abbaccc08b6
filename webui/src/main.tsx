import { render } from "preact";
import "./styles.css";
import { App } from "./ui/App";

// A client that embeds the UI gets the page marked with this element: no app bar, no bottom bar.
const embed = document.querySelector('meta[name="lm-embed"]') !== null;
render(<App embed={embed} />, document.getElementById("app")!);
