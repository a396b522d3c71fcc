import { useEffect, useState } from "react";
import { Modal, SheetHead, TextField } from "../../kit";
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
    <Modal open={props.open} onClose={props.onClose} labelledBy="varnox-add-title" style={{ maxWidth: 290 }} data-testid="add-subscription-form">
      <FormContent {...props} />
    </Modal>
  );
}

function FormContent({ initialUrl, onClose, onSubmit }: AddFormProps) {
  const [name, setName] = useState("");
  const [url, setUrl] = useState(initialUrl);
  const [urlError, setUrlError] = useState<UrlProblem | null>(null);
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
    // The form adds no box of its own: the card lays out its head, body and buttons.
    <form
      className="contents"
      noValidate
      onSubmit={(event) => {
        event.preventDefault();
        submit();
      }}
    >
      <SheetHead titleId="varnox-add-title" title={translate("add_subscription")} />
      <div className="varnox-sheet-body flex flex-col gap-2.5">
        {/* The name's hint is longer than a field of the narrow window holds: a caption above it, not a placeholder. */}
        <TextField value={name} onChange={setName} hint={translate("name_placeholder_1")} autoFocus={initialUrl === ""} />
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
    </form>
  );
}
