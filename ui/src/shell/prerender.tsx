// The main window's first frame, rendered when the interface is built: the
// page then shows the home screen as soon as its HTML is parsed, and the
// client code hydrates that markup instead of drawing it again. Rendered
// once per language; the page picks the one its stored language names.
import { renderToString } from "react-dom/server";
import { setCurrentLanguage, type Language } from "../texts";
import { interfaceTree } from "./interfaceTree";

export function renderFirstFrame(language: Language): string {
  setCurrentLanguage(language);
  return renderToString(interfaceTree("?windowTag=main"));
}
