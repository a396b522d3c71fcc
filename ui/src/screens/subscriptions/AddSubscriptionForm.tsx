import { AnimatePresence, motion, useReducedMotion } from "motion/react";
import { useEffect, useRef, useState } from "react";
import { Portal, TextField, useFocusTrap } from "../../kit";
import { translate } from "../../texts";
import { validateSubscriptionUrl, type UrlProblem } from "./rowValues";

export interface AddFormProps {
  open: boolean;
  initialUrl: string;
  onClose: () => void;
  /** A valid address and the typed name (possibly empty). */
  onSubmit: (url: string, name: string) => void;
}

export function AddSubscriptionForm(props: AddFormProps) {
  return (
    <Portal>
      <AnimatePresence>{props.open && <FormCard key="form" {...props} />}</AnimatePresence>
    </Portal>
  );
}

function FormCard({ initialUrl, onClose, onSubmit }: AddFormProps) {
  const card = useRef<HTMLFormElement>(null);
  const reduced = useReducedMotion();
  const [name, setName] = useState("");
  const [url, setUrl] = useState(initialUrl);
  const [urlError, setUrlError] = useState<UrlProblem | null>(null);
  useFocusTrap(card, true, onClose);
  useEffect(() => setUrl(initialUrl), [initialUrl]);

  const changeUrl = (value: string) => {
    setUrl(value);
    // A field that shows an error is checked again on each change.
    if (urlError) setUrlError(validateSubscriptionUrl(value));
  };

  const submit = () => {
    const problem = validateSubscriptionUrl(url);
    setUrlError(problem);
    if (problem) return;
    onSubmit(url.trim(), name.trim());
  };

  return (
    <div className="varnox-sheet-layer">
      <motion.div
        className="varnox-sheet-backdrop"
        initial={{ opacity: 0 }}
        animate={{ opacity: 1, transition: { duration: reduced ? 0 : 0.18 } }}
        exit={{ opacity: 0, transition: { duration: reduced ? 0 : 0.16 } }}
        onMouseDown={onClose}
        aria-hidden
      />
      <motion.form
        ref={card}
        role="dialog"
        aria-modal="true"
        aria-labelledby="varnox-add-title"
        className="varnox-sheet"
        data-testid="add-subscription-form"
        style={{ maxWidth: 290 }}
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          submit();
        }}
        initial={reduced ? { opacity: 0 } : { opacity: 0, scale: 0.94, y: 8 }}
        animate={{ opacity: 1, scale: 1, y: 0, transition: { duration: reduced ? 0 : 0.22, ease: [0.2, 0.9, 0.3, 1] } }}
        exit={reduced ? { opacity: 0 } : { opacity: 0, scale: 0.96, y: 4, transition: { duration: 0.16 } }}
      >
        <div className="varnox-sheet-head">
          <h2 id="varnox-add-title" className="varnox-sheet-title">
            {translate("add_subscription")}
          </h2>
        </div>
        <div className="varnox-sheet-body flex flex-col gap-2.5">
          <TextField value={name} onChange={setName} placeholder={translate("name_placeholder_1")} autoFocus={initialUrl === ""} />
          <TextField
            value={url}
            onChange={changeUrl}
            placeholder={translate("name_placeholder_2")}
            error={urlError ? translate(urlError) : undefined}
            autoFocus={initialUrl !== ""}
            mono
            onSubmit={submit}
          />
        </div>
        <div className="varnox-sheet-buttons">
          <button type="button" className="varnox-sheet-button" onClick={onClose}>
            {translate("close")}
          </button>
          <button type="submit" className="varnox-sheet-button" data-confirm>
            {translate("add")}
          </button>
        </div>
      </motion.form>
    </div>
  );
}
