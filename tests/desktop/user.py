"""A user at the window: clicks and typing sent as input events over the DevTools protocol, so the
page sees what a person's mouse and keyboard would give it."""
import json
import time

# Elements whose own text names them (buttons, links, menu items), inside an optional scope.
_FIND = """(() => {
  const scope = %(scope)s ? document.querySelector(%(scope)s) : document;
  if (!scope) return null;
  const named = [...scope.querySelectorAll('button, a, [role=menuitem]')]
    .filter(e => e.innerText.trim() === %(text)s && e.offsetParent !== null);
  return named.length ? named[named.length - 1] : null;
})()"""


class User:
    def __init__(self, devtools):
        self.page = devtools

    def _centre(self, element_js):
        """The element's centre in the viewport, scrolled into view; None while there is none or
        something else (an overlay, a closing dialog) would take the click."""
        return self.page.evaluate(f"""(() => {{
          const e = {element_js};
          if (!e || e.disabled) return null;
          e.scrollIntoView({{block: 'center', inline: 'center'}});
          const r = e.getBoundingClientRect();
          const x = r.x + r.width / 2, y = r.y + r.height / 2;
          return r.width && r.height && e.contains(document.elementFromPoint(x, y)) ? [x, y] : null;
        }})()""")

    def _click_at(self, x, y, last):
        self.page.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)
        self.page.call("Input.dispatchMouseEvent", type="mousePressed", x=x, y=y, button="left", clickCount=1)
        release = self.page.send if last else self.page.call
        release("Input.dispatchMouseEvent", type="mouseReleased", x=x, y=y, button="left", clickCount=1)

    def button(self, text, scope=None):
        """The JavaScript that finds the visible button or link called `text`."""
        return _FIND % {"scope": json.dumps(scope), "text": json.dumps(text)}

    def click(self, element_js, seconds=30, last=False):
        """Clicks the element once it is there and holds still; `last` when the click ends the program."""
        # Dialogs open with a zoom: the element must hold still, or the click lands beside it.
        deadline = time.monotonic() + seconds
        before = None
        while (point := self._centre(element_js)) is None or point != before:
            if time.monotonic() > deadline:
                raise AssertionError(f"nothing enabled to click: {element_js}")
            before = point
            time.sleep(0.05)
        self._click_at(*point, last)

    def click_button(self, text, scope=None, last=False):
        self.click(self.button(text, scope), last=last)

    def fill(self, selector, text):
        """Replaces the field's contents with `text`, typed as a user would (empty text clears it)."""
        self.click(f"document.querySelector({json.dumps(selector)})")
        self.page.evaluate(f"document.querySelector({json.dumps(selector)}).select()")
        self.key("Backspace", 8)
        if text:
            self.page.call("Input.insertText", text=text)

    def key(self, name, code):
        for kind in ("rawKeyDown", "keyUp"):
            self.page.call("Input.dispatchKeyEvent", type=kind, key=name, code=name, windowsVirtualKeyCode=code)
